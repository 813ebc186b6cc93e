// "\RDTU.cfg": defaults, the file read back, bounded text settings, the
// writer port without its own file, and traces without security codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commApp/remoteDtuIfcApp/DtuConfig.h"

namespace {

// Pins the settings record of the remote DTU app: DtuConfigDefaults fills it, DtuConfigFileBytes
// and ParseDtuConfigFile carry it through the file form, and the StoreDtu setters bound its texts.
// The tests share no state, since each builds its own DtuConfig or char buffer. The last two cover
// what is computed from settings: the writer's port name and the trace text.
TEST(DtuConfig, DefaultsOfAFreshApp)
{
    const DtuConfig c = DtuConfigDefaults(12, "Remote-DTU-Interface");
    EXPECT_EQ(c.version, 1);
    EXPECT_STREQ(c.security, "9517");
    EXPECT_STREQ(c.writerSecurity, "9517");
    EXPECT_STREQ(c.name, "Remote-DTU-Interface");
    EXPECT_STREQ(c.stationId, "QUORRALIX ");
    EXPECT_STREQ(c.ipAddress, "000.000.000.000");
    EXPECT_STREQ(c.writerPort, "9997");
    EXPECT_EQ(c.pollDelayMs, 200);
    // The slot passed in becomes the application number of both registers, so 12 gives 12.2.44 and
    // 12.2.61.
    EXPECT_EQ(c.result, (Register{12, 2, 44}));
    EXPECT_EQ(c.writeResult, (Register{12, 2, 61}));
}

TEST(DtuConfig, FileRoundTripAndRefusals)
{
    DtuConfig c = DtuConfigDefaults(3, "A");
    c.pollDelayMs = 750;
    StoreDtuText(c.ipAddress, "10.0.0.5", 65);
    const std::string bytes = DtuConfigFileBytes(c);
    ASSERT_EQ(bytes.size(), 231u);
    DtuConfig back{};
    ASSERT_TRUE(ParseDtuConfigFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &back));
    // The compare is bytewise over the struct, so the bytes behind each terminator must survive
    // the file too.
    EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);

    struct Case {
        const char* what;
        size_t size;
        int offset;
        uint8_t value;
    };
    // Offset -1 leaves the bytes alone and only shortens the size passed on. Byte 0 must hold the
    // type 114 and byte 1 the version 1, so 113 and 2 are refused.
    const Case bad[] = {
        {"short", 230, -1, 0}, {"other type", 231, 0, 113}, {"other version", 231, 1, 2}, {"empty", 0, -1, 0}};
    for (const Case& k : bad) {
        SCOPED_TRACE(k.what);
        std::string b = bytes;
        if (k.offset >= 0)
            b[static_cast<size_t>(k.offset)] = static_cast<char>(k.value);
        EXPECT_FALSE(ParseDtuConfigFile(reinterpret_cast<const uint8_t*>(b.data()), k.size, &back));
    }
}

TEST(DtuConfig, TextsReadBackEndInsideTheirFields)
{
    // No text in these bytes has a terminator, so each limit below, such as 4 in a field of 5,
    // shows that the parser wrote one itself.
    std::string b(231, 'z');
    b[0] = static_cast<char>(114);
    b[1] = 1;
    b[2] = 0;
    DtuConfig c{};
    ASSERT_TRUE(ParseDtuConfigFile(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &c));
    EXPECT_EQ(strnlen(c.security, sizeof c.security), 4u);
    EXPECT_EQ(strnlen(c.name, sizeof c.name), 64u);
    EXPECT_EQ(strnlen(c.stationId, sizeof c.stationId), 10u);
    EXPECT_EQ(strnlen(c.writerSecurity, sizeof c.writerSecurity), 4u);
    EXPECT_EQ(strnlen(c.writerPort, sizeof c.writerPort), 64u);
    EXPECT_EQ(strnlen(c.ipAddress, sizeof c.ipAddress), 64u);
}

TEST(DtuConfig, TextSettingsStayInsideTheirFields)
{
    struct Case {
        size_t given;
        uint32_t stored;
    };
    const Case cases[] = {{0, 0}, {12, 12}, {64, 64}, {65, 64}, {200, 64}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.given);
        const std::string text(k.given, '7');
        char field[65];
        // The fill makes a missing terminator show up as a longer strnlen.
        std::memset(field, 'q', sizeof field);
        EXPECT_EQ(StoreDtuText(field, text.c_str(), static_cast<uint32_t>(text.size() + 1)), k.stored);
        EXPECT_EQ(strnlen(field, sizeof field), k.stored);
    }
    char id[11];
    StoreDtuStationId(id, "UNIT", 65);
    EXPECT_STREQ(id, "UNIT      ");
    StoreDtuStationId(id, "ABCDEFGHIJKLMN", 65);
    EXPECT_STREQ(id, "ABCDEFGHIJ");
    char code[5];
    StoreDtuSecurity(code, "123456", 65);
    EXPECT_STREQ(code, "1234");
}

TEST(DtuConfig, WriterPortFollowsTheReaderPort)
{
    struct Case {
        const char* reader;
        bool fileRead;
        const char* writer;
    };
    // The port goes down by one, 9998 to 9997, only for a name that was read from the file and is
    // wholly valid. An octet of 300, port 0, a trailing character or a missing address gives the
    // default name.
    const Case cases[] = {
        {"10.0.0.5/9998", true, "10.0.0.5/9997"},
        {"127.0.0.1/40001", true, "127.0.0.1/40000"},
        {"10.0.0.5/9998", false, "000.000.000.000/9997"},
        {"9998", true, "000.000.000.000/9997"},
        {"10.0.0.300/9998", true, "000.000.000.000/9997"},
        {"10.0.0.5/0", true, "000.000.000.000/9997"},
        {"10.0.0.5/9998x", true, "000.000.000.000/9997"},
        {"", true, "000.000.000.000/9997"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(DeriveWriterPortName(k.reader, k.fileRead), k.writer) << k.reader;
}

TEST(DtuConfig, TracesNeverShowSecurityCodes)
{
    DtuConfig c = DtuConfigDefaults(3, "Remote");
    StoreDtuSecurity(c.security, "4711", 5);
    StoreDtuSecurity(c.writerSecurity, "8642", 5);
    const std::string text = DescribeDtuConfig(c);
    EXPECT_NE(text.find("Remote"), std::string::npos);
    EXPECT_EQ(text.find("4711"), std::string::npos);
    EXPECT_EQ(text.find("8642"), std::string::npos);
}

}  // namespace
