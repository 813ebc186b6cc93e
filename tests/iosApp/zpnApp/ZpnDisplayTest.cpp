// Display texts: items of labels and register values of every kind, the
// channel texts without items, and the bounds of the 14-character text.
#include <gtest/gtest.h>

#include <cmath>

#include "iosApp/zpnApp/ZpnFixture.h"
#include "iosApp/zpnApp/ZpnRecords.h"

namespace qx::test {
namespace {

class ZpnDisplayTest : public ZpnTest {
protected:
    // The 14 characters of device 0's text from registers 218.0 .. 218.6.
    static std::string Shown()
    {
        std::string s;
        const uint16_t w0 = Get<uint16_t>(218, 0);  // rebuilds the text
        for (uint16_t w = 0; w < 7; ++w) {
            const uint16_t v = w == 0 ? w0 : Get<uint16_t>(218, w);
            // Each register carries two characters, the first in its high byte, so seven registers
            // make the 14.
            s.push_back(static_cast<char>(v >> 8));
            s.push_back(static_cast<char>(v & 0xFF));
        }
        return s;
    }
};

TEST_F(ZpnDisplayTest, ItemTextsFromLabelsAndRegisters)
{
    StartZpn(1);
    ASSERT_EQ(Set<float>(122, 1, 1.0e9f), 4);
    ASSERT_EQ(Set<float>(122, 2, -1234567.0f), 4);
    ASSERT_EQ(Set<uint32_t>(117, 0, 4000000000u), 4);
    ASSERT_EQ(Set8(219, 0, 1), 1);
    ASSERT_EQ(Set8(217, 0, 1), 1);  // item 0 only
    struct Case {
        const char* text1;
        const char* text2;
        const char* widthPrecision;
        // Each half is padded with blanks on the right or cut at seven characters. Width 5 and
        // precision 0 make 5000 into one blank, four digits and two blanks of padding. Width 2 is
        // too small for 5000.0, which is then shown in full, while 4000000000 is cut to 4000000.
        const char* shown;
    } cases[] = {
        {"Flow", "Rate", "7.2", "Flow   Rate   "},
        {"DP", "5.122.0", "7.2", "DP     5000.00"},
        {"DP", "5.122.0", "9.9", "DP     5000.00"},  // 7 characters at most
        {"DP", "5.122.0", "5.0", "DP      5000  "},
        {"Huge", "5.122.1", "7.2", "Huge   1e+09  "},
        {"Neg", "5.122.2", "7.2", "Neg    -1e+06 "},
        {"Name", "5.214.0", "7.2", "Name   ZPN 1  "},
        {"Addr", "5.200.0", "3.0", "Addr     1    "},
        {"Start", "5.201.0", "4.0", "Start    21   "},
        {"Good", "5.117.0", "7.0", "Good   4000000"},
        {"5.200.0", "5.122.0", "2.1", " 1     5000.0 "},
        {"9.9.9", "Missing", "7.2", "       Missing"},  // no such app: no text
        {"LongLabelText", "x", "7.2", "LongLabx      "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ASSERT_EQ(SetText(221, 0, c.text1), 65);
        ASSERT_EQ(SetText(222, 0, c.text2), 65);
        ASSERT_EQ(SetText(223, 0, c.widthPrecision), 65);
        EXPECT_EQ(Shown(), c.shown);
    }
}

TEST_F(ZpnDisplayTest, AllItemsAtZeroSecondsShowChannelTexts)
{
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    ASSERT_EQ(Set8(219, 0, 4), 1);
    // The items exist but have neither display time nor text, which leaves only the channel texts
    // to show.
    for (uint16_t i = 0; i < 4; ++i)
        ASSERT_EQ(Set8(220, i, 0), 1);
    Poll(0, 10.0f, 1.0f, 100.0f);
    const std::string s = Shown();
    ASSERT_EQ(s.size(), 14u);
    // The raw values appear in display units, such as 100 as 100 * 1.8 + 32 = 212.00. Which
    // channel is showing is left open, so any of the three texts passes.
    const std::vector<std::string> channelTexts = {"InH20     4.02", "PSIA     14.50", "Deg F   212.00"};
    EXPECT_NE(std::find(channelTexts.begin(), channelTexts.end(), s), channelTexts.end()) << s;
}

TEST_F(ZpnDisplayTest, ItemRegistersPastTheItemCountAreRefused)
{
    StartZpn(2);
    ASSERT_EQ(Set8(219, 1, 2), 1);
    struct Case {
        uint8_t array;
        uint16_t item;
        // Device 1 has two items, so its indexes 0 and 1 are taken and 2 is not. Array 220 belongs
        // to device 0, which has no items, and 228 would belong to a third device.
        bool taken;
    } cases[] = {{224, 0, true}, {224, 1, true}, {224, 2, false}, {225, 2, false}, {227, 5, false},
                 {220, 0, false}, {228, 0, false}};
    for (const Case& c : cases) {
        // Each device has four arrays from 220 on: one byte-sized setting, then three texts. For
        // 227 the offset is 7, which means device 1 and the fourth array, a text.
        const int n = (c.array - 220) % 4 == 0 ? Set8(c.array, c.item, 3) : SetText(c.array, c.item, "7.2");
        EXPECT_EQ(n > 0, c.taken) << int(c.array) << "." << c.item;
    }
}

TEST(ZpnFormat, ValuesNeverOverrunTheField)
{
    struct Case {
        float v;
        uint8_t width, precision;
        const char* text;
    } cases[] = {
        {12345.678f, 7, 2, "12345.6"}, {-99999.5f, 7, 2, "-99999."}, {999999.0f, 7, 2, "999999."},
        {1.0e6f, 7, 2, "1e+06"},       {-5.0e6f, 7, 2, "-5e+06"},    {-1.0e30f, 7, 2, "-1e+30"},
        {1.5f, 0, 0, "2"},             {1.5f, 200, 200, "1.50000"},  {NAN, 7, 2, "nan"},
    };
    for (const Case& c : cases) {
        const std::string s = ZpnFormatValue(RegTypeFLOAT, &c.v, 4, c.width, c.precision);
        EXPECT_EQ(s, c.text) << c.v;
        EXPECT_LE(s.size(), 7u);
    }
    // The channel text must keep its exact length even for infinity, because the display is read
    // as a fixed number of registers.
    for (float v : {1.0e4f, -1.0e4f, 123456.0f, -9.9e5f, 3.4e38f, -3.4e38f, INFINITY})
        EXPECT_EQ(ZpnChannelText(0, v).size(), kZpnTextChars) << v;
}

}  // namespace
}  // namespace qx::test
